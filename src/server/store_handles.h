// The active store's database handles, kept open between messages.
#pragma once

#include <string>

#include "util/db_pool.h"

namespace vandrel::server {

// Keeps handles on the store's database at path from now on; the store load calls it.
void OpenStoreHandles(const std::string& path);
// Closes the kept handles (those in use close when given back); the store unload calls it
// before the store's folder is let go.
void CloseStoreHandles();
// A handle on the active store for one message: a kept one, or one of its own that closes
// after it when no store's handles are kept (or the active store changed meanwhile).
util::DbPool::Lease TakeStoreHandle();

}  // namespace vandrel::server
