#include "lookup/relocate.h"
