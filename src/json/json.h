// JSON values and their one canonical text. Reading fixes which value a
// text stands for; writing gives every value exactly one text, which is what
// command signatures are checked against, so both sides are exact to the
// byte.
#pragma once

// What callers include: the value, its reader and its writer.
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
