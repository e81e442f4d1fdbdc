#pragma once

#include <tarvik/intrusive_list.hpp>
#include <tarvik/worker/conn.hpp>

namespace tarvik::worker {

// The worker's connection list: entries linked through their own `next` and
// `prev`, appended at the tail, no lock and no count.
using List = IntrusiveList<Conn>;

}  // namespace tarvik::worker
