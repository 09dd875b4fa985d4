#pragma once

namespace halverd::host {

// Parses the command line and runs the command; answers the exit status.
int main(int argc, char** argv);

}  // namespace halverd::host
