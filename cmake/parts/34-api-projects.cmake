# Projects and tasks: project routes, task planning, creation, editing and actions, run
# control, conversation continuation and links; the saved-character lookup they use.
target_sources(zr_api PRIVATE
  src/zrstudio/characters.cpp
  src/zrstudio/api/task_seq.cpp
  src/zrstudio/api/planning.cpp
  src/zrstudio/api/project_routes.cpp
  src/zrstudio/api/task_routes.cpp
  src/zrstudio/api/run_routes.cpp
  src/zrstudio/api/continue_routes.cpp
)
