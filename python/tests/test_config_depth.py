"""A configuration nested deeper than the interpreter's recursion allows is
refused as bad configuration text, as a dict and as JSON text alike."""
import pytest

import vorn

DEPTH = 1_000_000


def _nested_dict():
    outer = inner = {}
    for _ in range(DEPTH):
        inner["a"] = {}
        inner = inner["a"]
    return outer


@pytest.mark.parametrize("config", [
    pytest.param(_nested_dict(), id="dict"),
    pytest.param({"video": _nested_dict()}, id="dict-in-group"),
    pytest.param('{"a":' * DEPTH + "1" + "}" * DEPTH, id="text"),
    pytest.param(b"[" * DEPTH, id="bytes"),
])
def test_a_configuration_nested_a_million_deep(av_mkv, config):
    with pytest.raises(vorn.InvalidError, match="nested too deeply") as caught:
        vorn.open(av_mkv, config=config)
    assert caught.value.code == vorn.E_INVALID and caught.value.text == "bad config json"
