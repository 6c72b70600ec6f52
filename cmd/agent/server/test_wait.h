// Waiting in the server tests for what another thread or process does.
#pragma once

#include "tests/test_util.h"

namespace ostrel::server {

using testutil::Eventually;

}  // namespace ostrel::server
