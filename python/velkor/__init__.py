"""Client package of a China A-share trading platform.

The extension modules (velkor.data and others) are imported on demand, never
from here, so importing velkor alone stays cheap and cannot fail on a missing
extension.
"""
