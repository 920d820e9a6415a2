#include "lookup/prefix_list.h"
