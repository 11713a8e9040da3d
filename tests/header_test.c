/* The public header compiles on its own as C99. */
#include "vorn.h"

int header_test_c(void);
int header_test_c(void) {
    vorn_io io = {0};
    vorn_sample s = {0};
    vorn_sub_cue c = {0};
    return (int)(sizeof io + sizeof s + sizeof c) + VORN_OK;
}
