;;; The demo srv back-end: says where it runs, then stays alive until the host ends it.
(format t "srv back-end up in ~a (HOME=~a)~%" *default-pathname-defaults* (sb-ext:posix-getenv "HOME"))
(finish-output)
(loop (sleep 3600))
