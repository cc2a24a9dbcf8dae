/*
 * The count starts at 0, so no client reads as connected until a positive count is stored; a
 * negative count also reads as none.
 */
#include "repos/api/client_count.h"

#include <atomic>

namespace repos::api {
namespace {
std::atomic<int32_t> java_client_connection_count{0};
}  // namespace

void SetJavaClientConnectionCount(int32_t count) { java_client_connection_count.store(count); }

int32_t JavaClientConnectionCount() { return java_client_connection_count.load(); }

bool IsJavaClientConnected() { return JavaClientConnectionCount() > 0; }

}  // namespace repos::api
