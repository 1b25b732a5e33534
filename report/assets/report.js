// Compares the published version with this report's; offline or on any failure it does nothing.
// The fetched version is shown as text only, and the link's address is our own.
function checkLatestVersion() {
  if (!window.fetch || !window.Promise) return;
  var span = document.getElementById("latestKelvorineVersion");
  var current = document.getElementById("kelvorineVersion").textContent;
  fetch(VERSION_CHECK_URL, {credentials: "omit", referrerPolicy: "no-referrer", cache: "no-store"})
    .then(function (response) { return response.ok ? response.json() : null; })
    .then(function (data) {
      var latest = data && data.info && data.info.version;
      if (typeof latest !== "string" || latest.length === 0 || latest.length > 64 || latest === current) return;
      var link = document.createElement("a");
      link.href = RELEASE_NOTES_URL;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.textContent = "latest version is " + latest;
      span.textContent = "";
      span.appendChild(document.createTextNode("(Out-of-date; "));
      span.appendChild(link);
      span.appendChild(document.createTextNode(")"));
    })
    .catch(function () {});
}

// A two-handle range slider over 0-100. The handles' values live in the hidden inputs named by their
// aria-controls; after every change the slider element gets a "moved" event. Handles follow the
// pointer (a press on the track moves the nearer handle there) and the arrow, page, Home and End keys.
function setUpRangeSlider(slider) {
  var MIN_GAP = 1;  // percent between the handles, so the range never becomes empty
  var handles = slider.querySelectorAll(".slider-handle");
  var inputs = [0, 1].map(function (i) { return document.getElementById(handles[i].getAttribute("aria-controls")); });
  var fill = slider.querySelector(".slider-fill");
  var values = [Number(slider.dataset.initialStart), Number(slider.dataset.initialEnd)];
  var dragging = -1;

  function show() {
    for (var i = 0; i < 2; i++) {
      handles[i].style.left = values[i] + "%";
      handles[i].setAttribute("aria-valuenow", String(values[i]));
      inputs[i].value = String(values[i]);
    }
    fill.style.left = values[0] + "%";
    fill.style.width = (values[1] - values[0]) + "%";
  }
  function set(i, value) {
    var low = i === 0 ? 0 : values[0] + MIN_GAP;
    var high = i === 0 ? values[1] - MIN_GAP : 100;
    value = Math.min(high, Math.max(low, Math.round(value * 100) / 100));
    if (!isFinite(value) || value === values[i]) return;
    values[i] = value;
    show();
    slider.dispatchEvent(new CustomEvent("moved", {detail: {start: values[0], end: values[1]}}));
  }
  function percentAt(clientX) {
    var box = slider.getBoundingClientRect();
    return box.width > 0 ? (clientX - box.left) / box.width * 100 : 0;
  }

  slider.addEventListener("pointerdown", function (event) {
    if (event.button !== 0) return;
    var at = percentAt(event.clientX);
    var i = event.target === handles[0] ? 0 : event.target === handles[1] ? 1
          : Math.abs(at - values[0]) <= Math.abs(at - values[1]) ? 0 : 1;
    dragging = i;
    try { slider.setPointerCapture(event.pointerId); } catch (e) { /* synthetic or finished pointer */ }
    handles[i].focus();
    if (event.target !== handles[i]) set(i, at);
    event.preventDefault();
  });
  slider.addEventListener("pointermove", function (event) {
    if (dragging >= 0) set(dragging, percentAt(event.clientX));
  });
  var stop = function () { dragging = -1; };
  slider.addEventListener("pointerup", stop);
  slider.addEventListener("pointercancel", stop);
  [0, 1].forEach(function (i) {
    handles[i].addEventListener("keydown", function (event) {
      var step = event.shiftKey ? 10 : 1;
      var moves = {ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step, PageDown: -10, PageUp: 10};
      if (event.key === "Home") set(i, 0);
      else if (event.key === "End") set(i, 100);
      else if (moves[event.key] !== undefined) set(i, values[i] + moves[event.key]);
      else return;
      event.preventDefault();
    });
  });
  show();
}

// Zooms the timelines to the slider's range: the view becomes 100 / span percent wide and moves left
// by the start, while the headlines move right by as much, so that they stay in view.
function hookUpTimelineSlider() {
  document.getElementById("timelineSlider").addEventListener("moved", function () {
    var start = Number(document.getElementById("timelineStartPercentage").value);
    var end = Number(document.getElementById("timelineEndPercentage").value);
    var span = (end - start) / 100;
    if (!(span > 0)) return;
    var width = 100 / span;
    var left = -start / span;
    var view = document.getElementById("timelineView");
    view.style.width = width + "%";
    view.style.left = left + "%";
    document.querySelectorAll(".timeline-headline").forEach(function (headline) {
      headline.style.left = (-(left / width) * 100) + "%";
    });
  });
}

function whenReady(action) {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", action);
  else action();
}
whenReady(function () {
  setUpRangeSlider(document.getElementById("timelineSlider"));
  hookUpTimelineSlider();
  checkLatestVersion();
});
