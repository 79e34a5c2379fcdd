// The local web server, the active store's lifecycle, and the WebSocket messaging.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vandrel::server {

// Starts the hub and the HTTP server on the loopback address (the configured port, else one
// the system chooses), then loads the named store (the first one for an empty name).
util::Status Start(const std::string& instance_name);

// Unloads the store and stops the server, waiting at most one second for requests in progress.
// Returns false when something was still running at the deadline.
bool Stop();

// Makes the named store (the first listed one for an empty name) the active one, unloading the
// previous one first. Loads run one at a time.
util::Status InstanceLoad(const std::string& instance_name);

// Sends the unrequested message {"transactionNr":0,"message":message} to every browser.
void BroadcastMessage(std::string_view message);

// The text of an unrequested message.
std::string wsUnrequestedResponse(std::string_view message);

// The router: routes one WebSocket message and returns the answer text. `changed_objects`, when
// given, tells whether a request in it created, changed or deleted objects or tags.
std::string wsRequest(std::string_view req_json, bool* changed_objects = nullptr);

}  // namespace vandrel::server
