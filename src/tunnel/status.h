// The `status` action, also the wait at the end of `connect`.
#pragma once

namespace brenvik {

[[noreturn]] void bvkCheckStatus();

}  // namespace brenvik
