// Where the virtual devices' reader programs are and whether they are
// registered for this user. On this system "registered" means a systemd
// user unit that runs the reader: `mivora-vcam` feeding the v4l2loopback
// camera, `mivora-vaudio` feeding the sound server's microphone. Units live
// in the user's configuration folder, so no privilege is needed.
#pragma once

#include <string>

enum class VdevProgram { Camera, Audio };

// "mivora-vcam" / "mivora-vaudio" beside the engine.
std::string vdevProgramPath(VdevProgram program);
// $XDG_CONFIG_HOME/systemd/user/<program>.service ($HOME/.config when the
// variable is unset or not absolute); empty when neither gives a folder.
std::string vdevUnitPath(VdevProgram program);
// The program a unit runs (its ExecStart's first word); empty when the unit
// or the line is missing.
std::string registeredProgramPath(VdevProgram program);
// A path that names an existing regular file.
bool isRegularFile(const std::string& path);

// Writes the unit (mode 0600, through a temporary file and a rename) that
// runs `program` with the reader's arguments. False with an English reason.
bool installUnit(VdevProgram program, const std::string& programPath, std::string* reason);
// Removes the unit; a missing one counts as removed.
bool removeUnit(VdevProgram program, std::string* reason);
// The text of the unit (tests compare it).
std::string unitText(VdevProgram program, const std::string& programPath);
