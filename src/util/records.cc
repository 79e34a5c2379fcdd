/*
 * Defines the global Shared objects Stg and Cap, each default-initialised.
 */
#include "util/records.h"

namespace vandrel::util {

Shared<StgType> Stg;
Shared<capType> Cap;

}  // namespace vandrel::util
