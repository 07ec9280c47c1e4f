// Hard links that stay inside one folder, behind a neutral interface (hard_link_posix.cpp
// here; a Windows twin would sit beside it). Not a public header.
#pragma once

#include <filesystem>
#include <string_view>

#include "kvupdate/result.h"

namespace kv::platform {

// Makes `to` a second name of the regular file at the relative path `rel` ("/" between its
// components; empty and "." components name the folder they are in) inside the folder `dir`.
// `dir`'s own path is resolved like any path, links included; below it, no component of `rel`
// may be a symbolic link, so that a folder link inside `dir` never lets a file of another
// folder get a second name. Fails and creates nothing when a component is a symbolic link or
// not a folder, when the file is missing or not a regular file, when `to` exists, or when the
// file system refuses. Error: "cannot link file: <reason> [<dir/rel>] [<to>]". Any thread.
Status link_inside(const std::filesystem::path& dir, std::string_view rel,
                   const std::filesystem::path& to);

}  // namespace kv::platform
