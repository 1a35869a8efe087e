// OVLANBridge: the PC editor's save bridge (joins later; a placeholder until then).
'use strict';
