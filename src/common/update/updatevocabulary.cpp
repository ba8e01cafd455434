#include "common/update/updatevocabulary.h"
