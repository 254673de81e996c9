#include "node/node.h"

int main(int argc, char** argv) { return prefer::RunNode(argc, argv); }
