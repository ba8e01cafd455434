#include "common/rest/restbackend.h"
