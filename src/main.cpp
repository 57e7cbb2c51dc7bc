#include "app/app.hpp"

int main(int argc, char** argv) { return velk::app::Main(argc, argv); }
