#include "pipeline/streams.h"
