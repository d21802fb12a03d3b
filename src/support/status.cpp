#include "support/status.h"

namespace stelvik {

Result<std::string> StatusJson() {
  return std::string("{\"status\":\"unavailable\"}");
}

}  // namespace stelvik
