#include "Options.h"

void parseOptions()
{
}
