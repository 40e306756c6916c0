# Copies the files the page loads from npm packages into the web folder, so it needs no internet.
set(uplot ${SRC}/node_modules/uplot/dist)
if(EXISTS ${uplot}/uPlot.iife.min.js)
  file(COPY ${uplot}/uPlot.iife.min.js ${uplot}/uPlot.min.css DESTINATION ${OUT}/vendor)
endif()
