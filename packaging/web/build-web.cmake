# Builds the web controller in WEB (the web/ folder) with NPM: `npm ci` when its
# dependencies are missing or older than the lock file, then `npm run build`,
# which leaves the files the relay serves in WEB/dist.
set(stamp ${WEB}/node_modules/.package-lock.json)
if(NOT EXISTS ${stamp} OR ${WEB}/package-lock.json IS_NEWER_THAN ${stamp})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${WEB} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${WEB}")
endif()
if(NOT EXISTS ${WEB}/dist/index.html)
  message(FATAL_ERROR "npm run build left no dist/index.html in ${WEB}")
endif()
