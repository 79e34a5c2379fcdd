/*
 * Answers the two autostart requests, one reading whether start at login is on and one switching
 * it. Both hand their payload to app::HandleRequest with a lambda for the work, and both reply
 * with the same State record. Nothing is stored here; the setting is reached through Enabled and
 * SetEnabled.
 */
#include <optional>

#include "autostart/autostart.h"
#include "util/json.h"

namespace vandrel::autostart {
namespace {

struct State {
  bool enabled = false;
  VANDREL_JSON_FIELDS(State, enabled)
};

struct UpdateRequest {
  // Optional, so that an absent member stays distinct from an explicit false.
  std::optional<bool> enabled;
  VANDREL_JSON_FIELDS(UpdateRequest, enabled)
};

}  // namespace

app::HandlerResult JsonRetrieve(std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>("AUTOSTART RETRIEVE", payload,
                                               [](util::EmptyRecord&) -> util::Result<State> {
                                                 VANDREL_ASSIGN_OR_RETURN(bool enabled, Enabled());
                                                 return State{enabled};
                                               });
}

app::HandlerResult JsonUpdate(std::string_view payload) {
  return app::HandleRequest<UpdateRequest>("AUTOSTART UPDATE", payload,
                                           [](UpdateRequest& req) -> util::Result<State> {
                                             // A missing switch is a mistake, never a request to
                                             // turn start at login off.
                                             if (!req.enabled)
                                               return util::Error("\"enabled\" is missing");
                                             // An error here ends the request, so the State below,
                                             // which repeats the requested value without asking
                                             // Enabled again, is sent only after a successful
                                             // switch.
                                             VANDREL_TRY(SetEnabled(*req.enabled));
                                             return State{*req.enabled};
                                           });
}

}  // namespace vandrel::autostart
