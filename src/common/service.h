#pragma once
// The service specification's records (common/service/service.h), for code that only reads them.
#include "common/service/service.h"
