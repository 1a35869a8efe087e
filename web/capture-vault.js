// OVCaptureVault: the encrypted queue of unsent captures (joins later; a placeholder until then).
'use strict';
