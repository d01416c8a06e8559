#include "nodekeep/run.h"

int main(int argc, char** argv) { return nk::nodekeep::Run(argc, argv); }
