// Knobs of the update check for its own tests.
#pragma once

#include <string>

namespace vandrel::update {

// The service's address (a build setting, empty when there is none); tests point it at a
// server of their own.
extern std::string service_url;
// The total time-out of one check in milliseconds (10 seconds); tests shorten it.
extern long timeout_ms;
// Forgets the kept release version.
void ForgetReleaseVersion();

}  // namespace vandrel::update
