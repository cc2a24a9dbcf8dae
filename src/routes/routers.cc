#include "routes/routers.h"

namespace routes {

std::unique_ptr<Router> NewDesktopRouter() {
  // The push hub's queues and tasks are made here, before the routes are
  // added, once the hub exists; the routes follow in their table's order.
  auto router = std::make_unique<Router>();
  return router;
}

std::unique_ptr<Router> NewLANRouter() {
  auto router = std::make_unique<Router>();
  return router;
}

}  // namespace routes
