// Task routes: listing, creation from prompt batches, editing, and the actions on task lists
// (run, retry, stop, delete).
#pragma once

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"

namespace zrstudio::api {

// GET /api/tasks, POST /api/tasks, PATCH /api/tasks/{tid}.
void register_task_routes(App& a);
// POST /api/tasks/action.
void register_task_action_routes(App& a);

// The handlers, callable in-process (refusals are thrown as HttpRefusal).
// The listing's reply is written straight from the rows to JSON text (thousands of tasks).
Reply tasks_list(const std::string& project_id);
ojson tasks_create(CreateIn c);
ojson task_edit(const std::string& tid, const TaskEdit& e);
// Also called by the automatic film pipeline on the loop ("retry" with fresh=true).
ojson task_action(const ActionIn& a);

}  // namespace zrstudio::api
