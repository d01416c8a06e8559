#pragma once
// The JSON forms, for the service records: g++ 12 sees an overlapping copy in the inlined writer
// of string maps that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "common/jsonform.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
