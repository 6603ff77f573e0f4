// The global objects of the command protocol that need construction or destruction
// (core/globals.cpp says how these files are kept).
#include "protocol/command_dictionary.h"

Cdev_scpi g_scpiDictionary;
