#include "pipeline/run_once.h"
