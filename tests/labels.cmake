# Which area each test belongs to, and how long it may run: one table for
# every test of the tree (GoogleTest cases, scripts, the player's cases and
# the Python files), so that `ctest -L seek` runs everything that seeks
# wherever it is written, and a test that hangs fails on its own.
#
# Read twice: by CMake, for the tests it registers itself, and by CTest,
# after GoogleTest's discovery has listed the cases (tests/CMakeLists.txt
# writes the small file that does this). So it holds only what both can run.
#
# Each rule is "REGEX => LABELS" over the CTest name (for a GoogleTest case
# Suite.Case or Prefix/Suite.Case/Param); every rule that matches adds its
# labels. "REGEX =/> LABELS" takes labels away again, for names that match
# a wide rule without doing what it stands for (a configuration key named
# after seeking does not seek).
set(VORN_TEST_RULES
  # The generated media and the interface as installed.
  "^media_setup$                                  => media"
  "^(exported_symbols|hosts_link_no_ffmpeg)$      => interface"
  "^example_open$                                 => interface open"
  "^installed_interface$                          => interface open info"
  "^play_loop$                                    => interface play seek subs"
  # Opening, and what a failed open says.
  "^(OpenClose|NullHandle|Hardware)\\.            => open"
  "(OpenError|PathOpenFailure|CallbackOpenFailure|RecordsItsFailure|ResultText)\\. => open errors"
  "^(BadMedia|Media/Damaged|Damaged)\\.           => open play damaged"
  "^(Untrusted|Untrusted/Pocs)\\.                 => open untrusted"
  "^(Kinds/|Calls/|EveryCode/)                    => errors"
  # What the engine says about an input.
  "^(MediaInfo|FieldQuery)                        => info"
  "^(Geometry/|DisplayAspect|DisplayRotation)     => info display"
  "^Utf8(Answers|Tags)\\.|^Table/Utf8Tags\\.      => info utf8"
  "^AnswerLifetime\\.                             => info memory"
  # Selection.
  "^Selection                                     => select play"
  # Pulling samples, packets and cues.
  "^(SampleDelivery|KeptSample|KeptSampleCases|PullToTheEnd|FlowControl|NextAny)\\. => play"
  "^Table/(SampleTimes|KeptSamples|FrameOutput|FrameOutputTarget|PacketOutput|PacketOutputAsStored|AudioOutput|AudioOutputTarget|SlicedBgra)\\. => play"
  "^(AudioOutput|FrameOutput|PacketOutput)        => play"
  "^Table/(ColourToRgb|ColourYuv|Resize)\\.|^ResizeRefused\\. => play colour"
  "^(PacketQueues|Table/SampleTimes)\\.           => play queues"
  "^Loops/HostLoops\\.                            => play host-loops"
  "^HostLoop\\.                                   => play subs host-loops"
  "^Clock/|^Clock\\.                              => play clock"
  "^(DecoderSetup|DecoderThreads)\\.              => play decoder"
  "^Threads$|^Threads\\.                          => play threads"
  "^(LongPlay|Memory)\\.                          => play memory"
  "^valgrind_long_play$                           => play seek subs memory valgrind"
  # Seeking: every test that moves the input, by name, and those whose names
  # say what they check after a seek or grab (a grab seeks to its time).
  "[Ss]eek                                        => seek"
  "^(CoverArt|UntimedFrames|SeekLanding|SeekLateStart|FrameGrab|CuesAfterSeek|CueSeenBeforeASeek)\\. => seek"
  "^Table/ColourToRgb\\.GrabAndItsPng|^StallAt|^Stall/StallAt\\. => seek"
  "^Threads\\.Sixteen|^SelectionSwitch\\.|^KeptSamples\\.Outlive|^PacketQueues\\.(LossTheHost|Unpulled|CoverPicture) => seek"
  "^Loops/HostLoops\\.EverySampleArrives/SeekIntoGop => seek"
  "^(List/ConfigKeys|Table/ErrorSlotCodes|Table/ConfigLookups)\\. =/> seek"
  "^HostIo\\.SeekShim                             =/> seek"
  # Cues.
  "^(SubtitleCues|SubtitleDelivery|TextCues|Clips/|BitmapCues|ExternalSubtitle|Sources/AssCueText|CueText)  => subs"
  "^(CuesAfterSeek|CueSeenBeforeASeek|CueEndingAtTheTarget)\\. => subs seek"
  "^BitmapCues\\.                                 => bitmap"
  "^ExternalSubtitle\\.                           => external"
  # Filters, conversion, the tools.
  "^FilterChain                                   => filters"
  "^(FrameGrab|SeekLanding)\\.|\\.Grab|^Table/ColourToRgb\\.GrabAndItsPng => grab"
  "^UntimedFrames\\.Grab                          => grab"
  "^(PngImage|BmpImage|ImageWriterFailures|Names/ImageFormatChoice|Sizes/ImageWriterRefuses)\\. => grab image"
  "^FrameMd5|^FrameTools\\.                       => framemd5"
  "^(Combine|CombineFailures|Containers/Combine)  => combine"
  # Reading: host callbacks, deadlines and stalls, URLs, growing files.
  "^(HostIo|Deadline)\\.                          => io"
  "^(Stall|StallUrl|Stall/StallAt)\\.             => io stall"
  "^(AutoExtend|AutoExtendCut)\\.                 => io extend"
  "^SeekingForwardOnly|^SeekingFastHls|^Clock\\..*/HlsOverLoopback|^SeekLateStart\\. => io"
  # Configuration and the small parts underneath.
  "^(ConfigJson|ConfigKeysAll|ConfigLookupsText|ConfigRobustness|ConfigUntrusted|EngineConfig)\\. => config"
  "^(List/ConfigKeys|Table/ConfigLookups|Table/ConfigStrictAccepted|Table/ConfigStrictRefused|Table/EngineConfigRefused)\\. => config"
  "^(StartCode)                                   => annexb util"
  "^(CopyText|TextBuffer|Lengths/TextBufferPrintf|Table/TextBufferFirstPut|ErrorSlot|Table/ErrorSlotCodes|JsonEscape|JsonEscapeNull|Table/JsonEscape|KindText|Table/KindText|StreamKind|Table/StreamKind|StreamLookupEdges|StreamRelease|Utf8Cut)\\. => util"
  "^(LogRoute|Levels/LogRouteLevel|Texts/LogLevelText)  => util log"
  # The hosts.
  "^cli_                                          => cli"
  "^cli_(seek|grab|thumbs|help)$                  => seek"
  "^cli_(grab|thumbs)$                            => grab"
  "^cli_(subs|play)$                              => subs"
  "^cli_framemd5$                                 => framemd5"
  "^cli_combine$                                  => combine"
  "^cli_(open|codecs|config|info|version)$        => info"
  "^cli_play$                                     => play"
  "^cli_log$                                      => log"
  "(^|/)Player                                    => player play"
  "^Player\\.(ScriptedKeys|ArrowSeeks)|/PlayerScreenshot\\. => seek"
  "/PlayerCues\\.|^Player\\.ScriptedKeys          => subs"
  "(^|/)(ConfigJoin|ConfigJoinRefuses|ConfigText|ConfigEscaping)\\. => hosts config"
  "(^|/)(PngWriter|PngWriterFails)\\.            => hosts image"
  "(^|/)TimeForms\\.                             => hosts cli player"
  "^(LayerFolders|Layers/)                        => layers"
  "^PtrRing\\.                                     => play queues"
  "^Decoders/QueueBound\\.                         => play queues decoder"
  "^cli_report(_browser)?$                        => report info"
  "^python_test_report$                           => report"
  "^python_                                       => python"
  "^python_(test_reader|test_sources|test_frames|test_audio_reader|test_batch|test_tools|test_threads|test_errors)$ => seek"
  "^python_(test_audio_cues|test_play_views|test_played_at)$ => subs"
  "^python_(test_tools|test_batch)$               => grab"
  "^python_test_config_depth$                     => config"
  "^python_(test_threads|test_hang)$              => threads"
  "^python_test_gil$                              => threads io seek"
)

# How long a test may take, in seconds: VORN_TEST_TIMEOUT, or the figure of
# the last rule below that the name matches. Each is ten times or more the
# longest run measured in its group, in the plain tree on two cores and in
# the ASan tree (the slowest) beside other work: a GoogleTest case at most
# 7 s (a damaged MPEG-TS under ASan), the memory cases 50 s (plain only),
# a section of the tool's checks 10 s, a Python file 19 s (plain), the media made
# from nothing 21 s. So only a hang reaches them: a stall test waits a few
# seconds by design, and blocks for ever only when a deadline is broken.
set(VORN_TEST_TIMEOUT 120)
set(VORN_TEST_TIMEOUT_RULES
  "^(Media/Damaged|Damaged)\\.                    => 300"
  "^(LongPlay|Memory)\\.                          => 600"
  "^media_setup$                                  => 600"
  "^valgrind_long_play$                           => 600"
  "^installed_interface$                          => 600"
  "^cli_                                          => 300"
  "(^|/)Player                                    => 180"
  "^python_                                       => 300"
)

# The rules split once into their expressions, what they add or take away,
# and the labels: every CTest run reads them for over a thousand names.
set(_vorn_rule_regex)
set(_vorn_rule_op)
set(_vorn_rule_rhs)
foreach(_rule IN LISTS VORN_TEST_RULES VORN_TEST_TIMEOUT_RULES)
  if(_rule MATCHES "^(.*[^ ]) +(=>|=/>) +(.*)$")
    list(APPEND _vorn_rule_regex "${CMAKE_MATCH_1}")
    list(APPEND _vorn_rule_op "${CMAKE_MATCH_2}")
    string(STRIP "${CMAKE_MATCH_3}" _rhs)
    string(REGEX REPLACE " +" "," _rhs "${_rhs}")
    list(APPEND _vorn_rule_rhs "${_rhs}")
  else()
    message(FATAL_ERROR "tests/labels.cmake: a rule without => or =/>: ${_rule}")
  endif()
endforeach()
list(LENGTH VORN_TEST_RULES _vorn_label_rules)
list(LENGTH _vorn_rule_regex _vorn_rules)
math(EXPR _vorn_last_rule "${_vorn_rules} - 1")

# The labels and the time limit of the test NAME, into LABELS_VAR and
# TIMEOUT_VAR.
function(vorn_test_properties name labels_var timeout_var)
  set(labels)
  set(timeout ${VORN_TEST_TIMEOUT})
  foreach(i RANGE ${_vorn_last_rule})
    list(GET _vorn_rule_regex ${i} regex)
    if(name MATCHES "${regex}")
      list(GET _vorn_rule_rhs ${i} rhs)
      if(i GREATER_EQUAL _vorn_label_rules)
        set(timeout ${rhs})
      else()
        string(REPLACE "," ";" rhs "${rhs}")
        list(GET _vorn_rule_op ${i} op)
        if(op STREQUAL "=>")
          list(APPEND labels ${rhs})
        else()
          list(REMOVE_ITEM labels ${rhs})
        endif()
      endif()
    endif()
  endforeach()
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  set(${labels_var} "${labels}" PARENT_SCOPE)
  set(${timeout_var} ${timeout} PARENT_SCOPE)
endfunction()

# Gives each named test its labels and time limit (a test no rule labels
# gets "other", so that a new suite shows up in `ctest --print-labels`).
function(vorn_label_tests)
  foreach(name IN LISTS ARGN)
    vorn_test_properties("${name}" labels timeout)
    if(NOT labels)
      set(labels other)
    endif()
    set_tests_properties("${name}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  endforeach()
endfunction()
