/*
 * Gives the two extern objects of records.h their single definition.
 */
#include "app/records.h"

namespace vandrel::app {

util::Shared<StgType> Stg;
util::Shared<capType> Cap;

}  // namespace vandrel::app
