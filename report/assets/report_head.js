function compatRequestFullscreen(elem) {
  if (elem.requestFullscreen) return elem.requestFullscreen();
  if (elem.webkitRequestFullscreen) return elem.webkitRequestFullscreen();
  if (elem.mozRequestFullScreen) return elem.mozRequestFullScreen();
  if (elem.msRequestFullscreen) return elem.msRequestFullscreen();
  return Promise.reject(new Error("Full screen is not supported"));
}
function fullScreen(id) {
  var elem = document.querySelector(id);
  if (!elem) return;
  var height = elem.style.height;
  var restore = function () { elem.style.height = height; };
  elem.style.height = "100%";
  var request;
  try {
    request = compatRequestFullscreen(elem);
  } catch (e) {
    restore();
    return;
  }
  // Older vendor-prefixed requests return nothing: that settles at once.
  Promise.resolve(request).then(restore, restore);
}
// Once the graphs have their size, a container may be made smaller but never taller than its graph.
function loaded() {
  document.querySelectorAll(".svg-container").forEach(function (container) {
    container.style.maxHeight = container.getBoundingClientRect().height + "px";
  });
}
window.addEventListener("load", function () {
  loaded();
  setTimeout(loaded, 1000);
});
