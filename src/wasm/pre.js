// emscripten 3.1.6's pthread worker waits for its instance with
// `createTightpng(Module).then(...)`, but the factory it generates returns the
// Module object, which has only a `ready` promise: give it the one `then` the
// worker calls, removed once used so that nothing else takes Module for a
// promise.
Module['then'] = function (resolve) {
  delete Module['then'];
  Module['ready'].then(function () {
    resolve(Module);
  });
};
