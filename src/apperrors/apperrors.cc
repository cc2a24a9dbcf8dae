#include "apperrors/status.h"
