/* C helpers compiled against the interpreter's (internal) headers. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the headers this was compiled against are major.minor, else 0. */
int c_code_check_python_version(int major, int minor);

#ifdef __cplusplus
}
#endif
