# Install rules and packaging (written next).
