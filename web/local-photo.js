// OVLocalPhoto: face detection and background cleanup of portraits (the engine joins later;
// until then this file only marks its place in the page's start order).
'use strict';
