#include "pdb/pdb.h"
