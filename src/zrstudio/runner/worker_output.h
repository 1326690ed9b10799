// Where results go: the output root, the per-project folder names and the numbering of video
// results. They belong to the task runner and are declared with it; this header is the narrow
// name the routes include for them.
//
//   worker::output_root()            the setting `output_dir`, or the default output folder
//   worker::slug(name)               a project name folded to an ASCII folder name ("du_an" if empty)
//   worker::next_video_no(folder)    next free video number judged from a project folder
//   worker::reserve_video_numbers()  numbers for queued video/remix tasks, in prompt order
#pragma once

#include "zrstudio/runner/worker.h"
