// Words for the result codes of the transports and UDS clients (0 = ok).
#pragma once

#include <cstdint>
#include <string>

std::string UdsResultText(int32_t code);
