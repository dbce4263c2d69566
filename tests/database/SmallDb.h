// Fixture database of the database tests (see SmallDb.cpp).
#pragma once

extern const char* const kSmallDbJson;
