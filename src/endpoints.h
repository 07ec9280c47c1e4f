// The shell endpoints of the game scheme. Every answer is a 200 no_cache_response of type
// "application/json" whose body is one compact JSON object with its keys in byte order.
#pragma once

#include <optional>
#include <string>

#include "framework/framework.h"
#include "state.h"

namespace kvshell {

// "/__kv/status": {"error","game","lastCheck","pending","result","shell","shellVersion"} from
// St. Builds the whole answer under one hold of st.mutex, so the fields come from one moment;
// must not be called with st.mutex held. Any thread.
fw::SchemeResponse handle_status(St& st);

// "/__kv/cloud": {"available":false,"data":null} without a body (every method but POST),
// {"ok":false} with one, whatever it holds. No cloud save is kept.
fw::SchemeResponse handle_cloud(const std::optional<std::string>& body);

}  // namespace kvshell
