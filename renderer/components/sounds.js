// The "done" and "error" cues. Each play gets its own audio element so cues of
// several downloads finishing together overlap instead of cutting each other.
(function () {
  'use strict';

  var sources = null;
  var playing = [];

  function volume() {
    var v = Number(window.CFG && window.CFG.volume);
    if (!Number.isFinite(v)) return 0.8;
    return Math.min(1, Math.max(0, v));
  }

  function rebalance() {
    var each = volume() / Math.max(1, playing.length);
    playing.forEach(function (a) {
      try { a.volume = each; } catch (e) { /* ignore */ }
    });
  }

  function load() {
    if (sources) return;
    var paths = (window.CFG && window.CFG.soundPaths) || {};
    sources = {
      done: paths.done || 'assets/sound-done.mp3',
      error: paths.error || 'assets/sound-error.mp3'
    };
  }

  function play(kind) {
    try {
      load();
      var audio = new Audio(sources[kind]);
      var started = false;
      var timer = 0;
      var leave = function () {
        clearTimeout(timer);
        var i = playing.indexOf(audio);
        if (i >= 0) { playing.splice(i, 1); rebalance(); }
      };
      var start = function () {
        if (started) return;
        started = true;
        clearTimeout(timer);
        playing.push(audio);
        rebalance();
        var p = audio.play();
        if (p && typeof p.catch === 'function') p.catch(leave);
      };
      audio.addEventListener('ended', leave);
      audio.addEventListener('error', leave);
      audio.addEventListener('canplaythrough', start);
      audio.preload = 'auto';
      // Make sure the cue is heard even when the element never says it is ready.
      timer = setTimeout(start, 350);
      if (audio.readyState >= 3) start();
    } catch (e) { /* cues are best effort */ }
  }

  window.Sounds = {
    load: load,
    playDone: function () { play('done'); },
    playError: function () { play('error'); },
    _playing: function () { return playing.length; }
  };
})();
