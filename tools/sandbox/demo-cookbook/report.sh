#!/bin/sh
# Recipe "demo::report": runs from the cookbook the agent fetched and unpacked,
# with the recipe's attributes in its environment.
echo "Recipe demo::report running in $(pwd)"
echo "Cookbook files: $(ls | tr '\n' ' ')"
echo "Service $SERVICE_NAME listens on ports $PORTS"
