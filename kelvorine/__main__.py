import sys

from kelvorine.launcher import main

sys.exit(main())
