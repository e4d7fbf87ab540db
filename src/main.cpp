#include "lib.h"

int main() { harlume::run(); }
