#include "rstore/rstore_internal.h"
