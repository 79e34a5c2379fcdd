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
  std::optional<bool> enabled;
  VANDREL_JSON_FIELDS(UpdateRequest, enabled)
};

}  // namespace

util::HandlerResult JsonRetrieve(std::string_view payload) {
  util::JsonRequest r;
  util::EmptyRecord req;
  if (auto st = r.Start("AUTOSTART RETRIEVE", payload, req); !st) return r.Abort(st.error());
  auto enabled = Enabled();
  if (!enabled) return r.Abort(enabled.error());
  return r.Finish(State{*enabled});
}

util::HandlerResult JsonUpdate(std::string_view payload) {
  util::JsonRequest r;
  UpdateRequest req;
  if (auto st = r.Start("AUTOSTART UPDATE", payload, req); !st) return r.Abort(st.error());
  // A missing switch is a mistake, never a request to turn start at login off.
  if (!req.enabled) return r.Abort(util::Error("\"enabled\" is missing"));
  if (auto st = SetEnabled(*req.enabled); !st) return r.Abort(st.error());
  return r.Finish(State{*req.enabled});
}

}  // namespace vandrel::autostart
