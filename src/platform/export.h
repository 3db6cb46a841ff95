// Marks a function as part of the program's exported C interface: C linkage,
// undecorated, and visible in the executable's dynamic symbol table.
#pragma once

#ifdef __cplusplus
#define VEK_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VEK_EXPORT __attribute__((visibility("default")))
#endif
